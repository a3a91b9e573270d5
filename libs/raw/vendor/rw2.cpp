/*
 * Turns a Panasonic RW2 file into a RawImage, or into its description alone when info_only is set.
 * The decoder reads sizes and a coding from the first IFD, checks the data's layout or length, and
 * only then allocates and fills the samples. Three paths fill that one buffer: 16-byte blocks,
 * 16-bit words, and the strips of format 8. The active area is settled next, because defect
 * filling, black and white levels and the lens opcode depend on it. The block and word decoders
 * give each thread its own range of the output, so they write without locks.
 */
#include "raw/vendor/rw2.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/parallel.hpp"
#include "meta/exif.hpp"
#include "raw/internal/bound.hpp"
#include "raw/internal/reserve.hpp"
#include "raw/vendor/estimates.hpp"

namespace raw::vendor::rw2 {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// 1024 blocks of 16 bytes: the unit in which data is reordered and handed to threads.
constexpr std::size_t kSection = 16384;

// Block is one 16-byte block as a 128-bit little-endian number.
struct Block {
  unsigned __int128 v = 0;
  unsigned top = 128;  // fields are taken from the top down

  explicit Block(const std::uint8_t* p) {
    // Runs from the last byte to the first, so that p[0] ends in the lowest eight bits.
    for (int i = 15; i >= 0; --i) v = v << 8 | p[i];
  }
  std::uint32_t low(unsigned at, unsigned n) const { return static_cast<std::uint32_t>(v >> at) & ((1u << n) - 1); }
  std::uint32_t take(unsigned n) {
    // Stops at zero instead of wrapping around when fewer than n bits are left.
    top = top > n ? top - n : 0;
    return low(top, n);
  }
};

std::uint16_t clamp16(std::int64_t v) { return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, 65535)); }

// Selectors 0 to 3 give steps of 1, 2, 4 and 16. The last also sets coarse, which makes the
// following non-zero fields absolute: 255 * 16 + 15 = 4095, so eight bits then reach across the
// 12-bit range.
void scale(std::uint32_t selector, std::int32_t& multiplier, bool& coarse) {
  static constexpr std::int32_t kScale[4] = {1, 2, 4, 16};
  multiplier = kScale[selector & 3];
  coarse = selector == 3;
}

// Even and odd samples have separate predictors, as neighbours in a Bayer row differ in colour.
// The fields use up the block exactly: two 12-bit starts, twelve 8-bit deltas and four 2-bit
// scales make 24 + 96 + 8 = 128 bits. All 14 positions are parsed even if n is smaller; only the
// first n are stored.
void delta14(Block b, std::uint16_t* out, std::size_t n) {
  std::int32_t pred[2] = {0, 0};
  bool started[2] = {false, false};
  std::int32_t mult = 1;
  bool coarse = false;
  for (std::size_t i = 0; i < 14; ++i) {
    const std::size_t k = i % 2;
    // A scale is read before samples 2, 5, 8 and 11 and holds for three samples, whichever
    // predictor they use.
    if (i % 3 == 2) scale(b.take(2), mult, coarse);
    std::uint16_t sample;
    if (started[k]) {
      const std::int32_t j = static_cast<std::int32_t>(b.take(8));
      // A zero field repeats the predictor. Otherwise a predictor under 128 steps is replaced,
      // keeping its bits below the step, and a larger one is moved by j - 128 steps, which cannot
      // take it below zero. With mult 2, predictor 101 and j = 60 give 1 + 120 = 121; predictor
      // 1000 and j = 130 give 1004.
      if (j != 0) {
        if (pred[k] < 128 * mult || coarse) {
          pred[k] = (pred[k] & (mult - 1)) + j * mult;
        } else {
          pred[k] += (j - 128) * mult;
        }
      }
      sample = clamp16(pred[k]);
    } else {
      const std::int32_t hi = static_cast<std::int32_t>(b.take(8));
      // Up to sample 11 a zero high byte stands alone: the sample is 0, the four low bits are not
      // read, and this predictor still waits for its start value. The last two samples read the
      // low bits in any case.
      if (i <= 11 && hi == 0) {
        sample = 0;
      } else {
        const std::int32_t lo = static_cast<std::int32_t>(b.take(4));
        pred[k] = hi * 16 + lo;
        started[k] = hi != 0;
        sample = clamp16(pred[k]);
      }
    }
    if (i < n) out[i] = sample;
  }
}

// Like delta14, but both predictors are read in full at the start. With 12 bits that takes 24 + 4
// * (2 + 3 * 8) = 128 bits for 14 samples; with 14 bits it takes 28 + 3 * (2 + 3 * 10) = 124 bits
// for 11 samples, leaving the lowest four bits unread.
void delta_wide(Block b, bool fourteen, std::uint16_t* out, std::size_t n) {
  const unsigned w0 = fourteen ? 14 : 12, w = fourteen ? 10 : 8, shift = fourteen ? 9 : 7;
  const std::int32_t base = fourteen ? -512 : -128;
  const std::size_t groups = fourteen ? 3 : 4;
  std::int32_t pred[2];
  pred[0] = static_cast<std::int32_t>(b.take(w0));
  pred[1] = static_cast<std::int32_t>(b.take(w0));
  if (n > 0) out[0] = clamp16(pred[0]);
  if (n > 1) out[1] = clamp16(pred[1]);
  std::int32_t mult = 1;
  bool coarse = false;
  for (std::size_t g = 0; g < groups; ++g) {
    scale(b.take(2), mult, coarse);
    for (std::size_t j = 2 + 3 * g; j < 5 + 3 * g; ++j) {
      const std::size_t k = j % 2;
      const std::int32_t d = static_cast<std::int32_t>(b.take(w));
      if (d != 0) {
        // The limit is half the field's range in steps. For 14 bits and mult 4 it is 4 << 9 =
        // 2048, so a predictor of 3000 with d = 515 moves by 4 * (515 - 512) to 3012.
        if (coarse || pred[k] < (mult << shift)) {
          pred[k] = (pred[k] & (mult - 1)) + mult * d;
        } else {
          pred[k] += mult * (d + base);
        }
      }
      if (j < n) out[j] = clamp16(pred[k]);
    }
  }
}

}  // namespace

// Packed blocks hold whole samples only: 128 / 12 gives 10 with 8 bits left over, 128 / 14 gives 9
// with 2 left over. The delta counts must agree with what delta14 and delta_wide parse, since
// output positions and the length check in decode are computed from them.
std::size_t BlockLayout::pixels() const {
  switch (kind) {
    case Kind::Packed: return 128 / bits;
    case Kind::Delta14: return 14;
    case Kind::DeltaWide: return bits == 14 ? 11 : 14;
  }
  return 1;
}

std::expected<void, RawError> decode_blocks(Bytes raw, const BlockLayout& layout, bool reorder,
                                            std::span<std::uint16_t> out) {
  const std::size_t per = layout.pixels();
  const std::size_t per_section = 1024 * per;
  const std::size_t sections = (out.size() + per_section - 1) / per_section;
  internal::PieceStops stops(out.size());
  base::parallel_for(sections, 1, [&](std::size_t first, std::size_t end) {
    std::vector<std::uint8_t> scratch;
    auto bound = stops.bound();
    for (std::size_t s = first; s < end; ++s) {
      if (stops.stopped(bound)) return;
      const std::size_t from = s * kSection;
      Bytes section = from < raw.size() ? raw.subspan(from, std::min(kSection, raw.size() - from)) : Bytes{};
      // The stored order is split at byte 8184, which is not a block boundary: after the swap,
      // block 512 joins the section's last 8 bytes to its first 8. A shorter final section is left
      // in its stored order.
      if (reorder && section.size() == kSection) {
        scratch.assign(section.begin() + 8184, section.end());
        scratch.insert(scratch.end(), section.begin(), section.begin() + 8184);
        section = scratch;
      }
      const std::size_t start = s * per_section;
      for (std::size_t b = 0; b < 1024; ++b) {
        const std::size_t at = start + b * per;
        if (at >= out.size()) break;
        const std::size_t n = std::min(per, out.size() - at);
        std::uint16_t* o = out.data() + at;
        // Blocks missing from the data, or only partly there, give zeros, so no byte past the
        // section is read.
        if (16 * b + 16 > section.size()) {
          std::fill_n(o, n, 0);
          continue;
        }
        Block block(section.data() + 16 * b);
        switch (layout.kind) {
          case BlockLayout::Kind::Packed:
            // Packed samples lie from the lowest bit upwards, unlike the delta fields, which are
            // taken from the top.
            for (std::size_t k = 0; k < n; ++k)
              o[k] = static_cast<std::uint16_t>(block.low(static_cast<unsigned>(k * layout.bits), layout.bits));
            break;
          case BlockLayout::Kind::Delta14: delta14(block, o, n); break;
          case BlockLayout::Kind::DeltaWide: delta_wide(block, layout.bits == 14, o, n); break;
        }
      }
    }
  });
  // Threads that stop early just return, so the reason is collected here, after the loop. The
  // output is then only partly filled.
  if (auto e = stops.error()) return std::unexpected(*e);
  return {};
}

std::expected<void, RawError> decode_words(Bytes raw, std::uint32_t bits, std::span<std::uint16_t> out) {
  // Samples sit in the top bits of their word: with 14 bits the shift is 2 and 0xFFFC becomes
  // 0x3FFF. bits must not exceed 16; coding() admits 12 to 16 for this path.
  const unsigned shift = 16 - bits;
  internal::PieceStops stops(out.size());
  base::parallel_for(out.size(), 65536, [&](std::size_t b, std::size_t e) {
    auto bound = stops.bound();
    for (std::size_t n = b; n < e; ++n) {
      if ((n - b) % 65536 == 0 && stops.stopped(bound)) return;
      out[n] = 2 * n + 1 < raw.size() ? static_cast<std::uint16_t>((raw[2 * n] | raw[2 * n + 1] << 8) >> shift) : 0;
    }
  });
  if (auto e = stops.error()) return std::unexpected(*e);
  return {};
}

// Works in place and in reading order, so a repaired sample can serve as a neighbour for later
// ones and a run of zeros is filled from its left or upper end. Neighbours are two columns or rows
// away, the distance at which a Bayer colour repeats, and may lie outside the active area.
void fill_defects(std::span<std::uint16_t> s, std::size_t width, const Rect& active) {
  for (std::size_t y = active.y; y < active.y + active.height; ++y) {
    const std::size_t row = y * width;
    if (row + active.x + active.width > s.size()) break;
    std::uint16_t* p = s.data() + row + active.x;
    // Rows without a zero are skipped after a single scan.
    if (std::find(p, p + active.width, 0) == p + active.width) continue;
    for (std::size_t x = active.x; x < active.x + active.width; ++x) {
      if (s[row + x] != 0) continue;
      std::uint32_t sum = 0, count = 0;
      auto add = [&](std::size_t i) {
        if (s[i] != 0) sum += s[i], ++count;
      };
      if (x >= 2) add(row + x - 2);
      if (x + 2 < width) add(row + x + 2);
      if (y >= 2) add(row - 2 * width + x);
      if (row + 2 * width + x < s.size()) add(row + 2 * width + x);
      // Only non-zero neighbours count: 100, 0, 104 and 108 give 312 / 3 = 104. With no such
      // neighbour the sample stays zero.
      if (count) s[row + x] = static_cast<std::uint16_t>(sum / count);
    }
  }
}

namespace {

struct Coding {
  enum class Kind { Blocks, Words, Format8 } kind = Kind::Blocks;
  BlockLayout layout;
  bool reorder = false;
  float black_offset = 0;
  std::uint16_t format = 0;
};

// Picks the decoder, block layout, reordering and black offset from the raw format tag, and
// refuses bit depths the chosen path can't take. Later code relies on this: bits is between 12 and
// 16 for each accepted coding, which keeps the shifts in decode_words and in the white level
// within range.
std::expected<Coding, RawError> coding(const tiff::Ifd& ifd0, std::uint32_t bits) {
  using K = BlockLayout::Kind;
  auto format = ifd0.u16(0x2D);
  if (!format) {
    auto c = ifd0.u16(0x0B);
    // Files without a raw format tag are taken as plain words if their compression value is one of
    // these two.
    if (c && (*c == 34828 || *c == 34830) && bits >= 12 && bits <= 16) return Coding{Coding::Kind::Words, {}, false, 0, 0};
    return std::unexpected(RawError::unsupported(
        "Panasonic raw without a raw format (compression " + (c ? "Some(" + std::to_string(*c) + ")" : "None") + ")"));
  }
  Coding c;
  c.format = *format;
  bool ok = false;
  switch (*format) {
    case 2: ok = bits == 12, c.layout = {K::Packed, 12}; break;
    case 4: ok = bits == 12, c.layout = {K::Delta14, 12}, c.reorder = true, c.black_offset = 15; break;
    case 5: ok = bits == 12 || bits == 14, c.layout = {K::Packed, bits}, c.reorder = true; break;
    case 6: ok = bits == 12 || bits == 14, c.layout = {K::DeltaWide, bits}, c.black_offset = 15; break;
    case 7: ok = bits == 14, c.layout = {K::Packed, 14}; break;
    case 8: ok = bits >= 12 && bits <= 16, c.kind = Coding::Kind::Format8; break;
    default: break;
  }
  if (!ok)
    return std::unexpected(RawError::unsupported("Panasonic raw format " + std::to_string(*format) + " with " +
                                                 std::to_string(bits) + "-bit samples"));
  return c;
}

}  // namespace

std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only) {
  auto parsed = tiff::Tiff::parse(bytes);
  if (!parsed) return std::unexpected(RawError::from_tiff(parsed.error()));
  const tiff::Tiff& t = *parsed;
  if (t.ifds.empty()) return std::unexpected(RawError::corrupt("RW2 without IFD0"));
  const tiff::Ifd& ifd0 = t.ifds[0];
  const auto sw = ifd0.u64(2), sh = ifd0.u64(3);
  if (!sw || !sh || *sw == 0 || *sh == 0) return std::unexpected(RawError::corrupt("RW2 without sensor size"));
  // The division comes first so that the product can't wrap in 64 bits and slip under the limit;
  // both sizes are known to be non-zero here.
  if (*sh > kMax / *sw || *sw * *sh > kImageLimit) return std::unexpected(RawError::limit("image too large"));
  const std::size_t width = static_cast<std::size_t>(*sw), height = static_cast<std::size_t>(*sh);
  const std::uint32_t bits = ifd0.u32(0x0A).value_or(12);
  auto c = coding(ifd0, bits);
  if (!c) return std::unexpected(c.error());

  raw::Samples<std::uint16_t> samples;
  if (c->kind == Coding::Kind::Format8) {
    auto f8 = format8(ifd0, t.order, bytes, width, height);
    if (!f8) return std::unexpected(f8.error());
    if (!info_only) {
      // Finds strips that are certainly too short before memory for the image is claimed.
      if (auto ok = check_strips(f8->strips, f8->table); !ok) return std::unexpected(ok.error());
      // The samples, and each thread's copy of a strip's bytes.
      std::uint64_t largest = 0;
      for (const Strip& s : f8->strips) largest = std::max<std::uint64_t>(largest, s.data.size());
      if (auto ok = internal::hold_decode(width, height,
                                          2 * std::uint64_t{width} * height + internal::on_threads(largest, f8->strips.size()) +
                                              internal::rows_copy(width, std::min<std::size_t>(height, 512)));
          !ok)
        return std::unexpected(ok.error());
      samples.assign(width * height, 0);
      if (auto ok = decode_strips(f8->strips, f8->table, width, samples); !ok) return std::unexpected(ok.error());
    }
  } else {
    // Tag 0x118 wins over the strip offset tag 0x111 when both are present.
    auto offset = ifd0.u64(0x118);
    if (!offset) offset = ifd0.u64(0x111);
    if (!offset) return std::unexpected(RawError::corrupt("RW2 without raw data offset"));
    if (*offset > bytes.size()) return std::unexpected(RawError::corrupt("RW2 raw data outside file"));
    const Bytes raw = bytes.subspan(static_cast<std::size_t>(*offset));
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    // Blocks are counted whole: 100 pixels at 14 to a block need 8 blocks, or 128 bytes. The check
    // also runs for info_only, so truncated data is reported without decoding.
    const std::uint64_t needed = c->kind == Coding::Kind::Words
                                     ? 2 * pixels
                                     : (pixels + c->layout.pixels() - 1) / c->layout.pixels() * 16;
    if (raw.size() < needed)
      return std::unexpected(RawError::corrupt("RW2 raw data truncated (" + std::to_string(raw.size()) + " of " +
                                               std::to_string(needed) + " bytes)"));
    if (!info_only) {
      // The samples, and the rows the white level is estimated from.
      if (auto ok = internal::hold_decode(width, height, 2 * pixels + internal::rows_copy(width, std::min<std::size_t>(height, 512)));
          !ok)
        return std::unexpected(ok.error());
      samples.assign(width * height, 0);
      auto ok = c->kind == Coding::Kind::Words ? decode_words(raw, bits, samples)
                                               : decode_blocks(raw, c->layout, c->reorder, samples);
      if (!ok) return std::unexpected(ok.error());
    }
  }

  RawImage img;
  img.format = RawFormat::Rw2;
  img.width = width;
  img.height = height;
  img.bits_per_sample = bits;
  Rect area{0, 0, width, height};
  {
    auto top = ifd0.u64(4), left = ifd0.u64(5), bottom = ifd0.u64(6), right = ifd0.u64(7);
    // Borders that are missing, reversed or outside the frame leave the whole frame active. Others
    // are cut to it: with a width of 5000, left 8 and right 5008 give 4992 columns.
    if (top && left && bottom && right && *bottom > *top && *right > *left) {
      const std::size_t le = static_cast<std::size_t>(std::min<std::uint64_t>(*left, width));
      const std::size_t te = static_cast<std::size_t>(std::min<std::uint64_t>(*top, height));
      const Rect a{le, te, static_cast<std::size_t>(std::min<std::uint64_t>(width - le, *right - *left)),
                   static_cast<std::size_t>(std::min<std::uint64_t>(height - te, *bottom - *top))};
      if (a.width != 0 && a.height != 0) area = a;
    }
  }
  img.active_area = area;
  img.default_crop = {0, 0, area.width, area.height};
  {
    auto top = ifd0.u64(0x2F), left = ifd0.u64(0x30), bottom = ifd0.u64(0x31), right = ifd0.u64(0x32);
    // The crop tags use sensor coordinates, while default_crop is relative to the active area:
    // left 16 with area.x 8 becomes 8. A crop that is not wholly inside the area is ignored.
    if (top && left && bottom && right && *bottom > *top && *right > *left && *left >= area.x && *top >= area.y &&
        *right <= area.x + area.width && *bottom <= area.y + area.height)
      img.default_crop = {static_cast<std::size_t>(*left - area.x), static_cast<std::size_t>(*top - area.y),
                          static_cast<std::size_t>(*right - *left), static_cast<std::size_t>(*bottom - *top)};
  }
  // Must come after decoding and before the white estimate, so that the estimate sees the repaired
  // samples.
  if (!samples.empty()) fill_defects(samples, width, area);

  switch (ifd0.u16(9).value_or(1)) {
    case 2: img.cfa = Cfa::bayer_static("GRBG"); break;
    case 3: img.cfa = Cfa::bayer_static("GBRG"); break;
    case 4: img.cfa = Cfa::bayer_static("BGGR"); break;
    default: img.cfa = Cfa::bayer_static("RGGB"); break;
  }

  {
    std::array<float, 3> black;
    for (int i = 0; i < 3; ++i) {
      auto v = ifd0.f64(static_cast<std::uint16_t>(0x1C + i));
      black[static_cast<std::size_t>(i)] = v && std::isfinite(*v) && *v >= 0 ? static_cast<float>(*v) : 0.0f;
    }
    // Missing, negative or non-finite levels were turned into 0 above. If all three are 0, the
    // level is 15 and no offset is added; otherwise the offset goes on each colour, so 128 becomes
    // 143 in format 4.
    if (black[0] == 0 && black[1] == 0 && black[2] == 0) {
      black = {15, 15, 15};
    } else {
      for (float& b : black) b += c->black_offset;
    }
    // The black pattern starts at the active area's corner, so the filter pattern is shifted there
    // before its colours are looked up.
    const Cfa shifted = img.cfa->shifted(area.x, area.y);
    BlackLevel b;
    b.repeat_width = b.repeat_height = 2;
    b.pattern.clear();
    for (std::uint8_t colour : shifted.pattern) b.pattern.push_back(black[colour]);
    img.black_level = b;
  }
  {
    const float maximum = static_cast<float>((std::uint64_t{1} << bits) - 1);
    float estimate = maximum;
    if (!samples.empty()) {
      estimate = white_from_data(active_rows(samples, width, area), bits);
    } else if (info_only) {
      // Without samples, the smallest usable value among the three tags serves as the estimate.
      for (std::uint16_t tag : {0x0E, 0x0F, 0x10})
        if (auto v = ifd0.f64(tag); v && *v > 0 && *v <= maximum) estimate = std::min(estimate, static_cast<float>(*v));
    }
    float mean = 0;
    for (float v : img.black_level.pattern) mean += v;
    mean /= 4;
    // A white level at or below the mean black level would leave no range, so the full scale is
    // used then, for example 4095 for 12 bits.
    img.white_level = {mean < estimate ? estimate : maximum};
  }
  {
    auto r = ifd0.f64(0x24), g = ifd0.f64(0x25), b = ifd0.f64(0x26);
    // Scaled so that green is 1: 512, 256 and 384 give 2, 1 and 1.5.
    if (r && g && b && *r > 0 && *g > 0 && *b > 0)
      img.as_shot_multipliers = std::array<float, 3>{static_cast<float>(*r / *g), 1.0f, static_cast<float>(*b / *g)};
  }
  img.metadata = meta::exif::from_tiff(t);
  if (!img.metadata.iso) {
    // Tag 0x17 rules out 0x37 by its presence alone, even when its value is zero.
    if (ifd0.contains(0x17)) {
      if (auto v = ifd0.u32(0x17); v && *v != 0) img.metadata.iso = *v;
    } else if (auto v = ifd0.u32(0x37); v && *v != 0) {
      img.metadata.iso = *v;
    }
  }
  img.metadata.width = static_cast<std::uint32_t>(img.default_crop.width);
  img.metadata.height = static_cast<std::uint32_t>(img.default_crop.height);
  // Stored counting from zero, so tag value 6 becomes 5. A value of 1, or one out of range, leaves
  // the default.
  if (auto o = ifd0.u16(0x112); o && *o >= 2 && *o <= 8) img.orientation = static_cast<std::uint8_t>(*o - 1);
  if (auto op = distortion(ifd0, t.order, area.width, area.height)) img.opcodes.list3.push_back(std::move(*op));
  // Moved last, because the steps above read the samples and test whether there are any.
  img.data = std::move(samples);
  if (auto ok = img.check(!info_only); !ok) return std::unexpected(ok.error());
  return img;
}

}  // namespace raw::vendor::rw2
